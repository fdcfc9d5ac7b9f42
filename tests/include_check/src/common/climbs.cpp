#include "common/text.h"
#include "../config/app_config.h"
#include "platform/file.h"
