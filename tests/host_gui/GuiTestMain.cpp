// The window tests run on Qt's offscreen platform, inside one application object.

#include <gtest/gtest.h>

#include <cstdlib>

#include "host/gui/FailureBox.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    TProxyApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
