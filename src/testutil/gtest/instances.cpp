/*
 * Expands the instance list with an empty prefix, which emits the definitions themselves.
 */
#include "testutil/gtest/instances.h"

QUELT_GTEST_INSTANCES();
