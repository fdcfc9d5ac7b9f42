#include "platform/file.h"
#include "platform/result.h"
#include "common/json.h"
#include <fcntl.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <gtk/gtk.h>
