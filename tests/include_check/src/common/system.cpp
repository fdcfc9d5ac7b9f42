#include <vector>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include "unistd.h"
