// LRPC2 transport.
#include "lrpc2/connection.h"
