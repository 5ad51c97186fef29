// vqmsh: the auditing login shell. All work happens in the start-up sequence.
#include "startup.h"

int main(int argc, char** argv, char** envp) { return QmshMain(argc, argv, envp); }
