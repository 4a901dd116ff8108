// The program tvl: the title layer's catalogue run by the host.
#include "game/catalog.h"
#include "runtime/psx/host/product_host.h"

int main(int argc, char** argv) { return psx::host::runProgram(tvl::createCatalog(), argc, argv); }
