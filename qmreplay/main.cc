// qmreplay: the reviewer's tool over the audit daemon's recordings.
#include "commands.h"

int main(int argc, char** argv) { return qmreplay::ReplayMain(argc, argv); }
