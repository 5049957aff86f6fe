#include "dos/fat/layout.h"

#include <gtest/gtest.h>
