// Headers that most test sources include, parsed once per build.
#pragma once

#include "cmake/pch/library.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
