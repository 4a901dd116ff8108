/* The program that bios_loadexec starts. */
int main(void) { return 0x5EC0; }
