#include "config/app_config.h"
#include "build_settings.h"
#include "update/manifest.h"
#include <curl/curl.h>
