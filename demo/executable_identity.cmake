# Writes the demo boot executable's SHA-256 as a C++ source (only when it changes, so
# an unchanged executable does not rebuild what includes it).
# -DEXECUTABLE=<demo.exe> -DOUTPUT=<source>
file(SHA256 ${EXECUTABLE} digest)
file(CONFIGURE OUTPUT ${OUTPUT}
     CONTENT "// Generated from the demo's boot executable; do not edit.\n#include \"demo/skeleton_executable.h\"\n\nnamespace skeleton {\nconst std::string_view kExecutableSha256 = \"${digest}\";\n}  // namespace skeleton\n")
