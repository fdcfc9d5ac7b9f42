#include "shell/shell.h"
#include <gtk/gtk.h>
