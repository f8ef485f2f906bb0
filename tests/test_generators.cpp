/*
 * Holds one test that passes once Fixture.h compiles and links.
 */
#include "Fixture.h"
TEST(Placeholder, Builds) { SUCCEED(); }
