#include <gtk/gtk.h>
#include <sys/stat.h>
#include "launcher/app.h"
