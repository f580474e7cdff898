#include "appbackup/restic.h"
