/* The red title of the selector's test catalogue. */
#define FILL 0x000000F8
#include "picker_title.h"
