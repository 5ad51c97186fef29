// Compiling this file builds the precompiled GoogleTest and gmock headers
// that every test binary reuses; it defines nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
