#include "appbackup/compose.h"
#include "appbackup/restic.h"
