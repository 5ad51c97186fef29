// LRPC2 message codec.
#include "lrpc2/message.h"
