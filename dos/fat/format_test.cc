#include "dos/fat/format.h"

#include <gtest/gtest.h>
