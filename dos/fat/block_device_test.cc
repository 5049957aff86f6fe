#include "dos/fat/block_device.h"

#include <gtest/gtest.h>
