/* The green title of the selector's test catalogue. */
#define FILL 0x0000F800
#include "picker_title.h"
