#include <gtest/gtest.h>

#include "classify/classify.hpp"

TEST(OrvelName, Words) {
    EXPECT_STREQ(orvel_name(Orvel::Mini), "Mini");
    EXPECT_STREQ(orvel_name(static_cast<Orvel>(5)), "Unknown");
}
