#include "src/lib/shell.h"

int main(int argc, char** argv) { return harkwell::shell::run({argv, argv + argc}); }
