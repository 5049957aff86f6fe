#include "dos/fat/volume.h"

#include <gtest/gtest.h>
