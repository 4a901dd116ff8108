/* The blue title of the selector's test catalogue. */
#define FILL 0x00F80000
#include "picker_title.h"
