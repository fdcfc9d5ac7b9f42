#include "shell/shell.h"
#include <pthread.h>
