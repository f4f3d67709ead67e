// The window tests share one application object on the offscreen platform,
// and this program serves as the worker of the batches they run.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <string_view>

#include "KV_batch_pool.h"

int main(int argc, char** argv) {
    // The batches of these tests run in copies of this program.
    if (argc == 2 && std::string_view(argv[1]) == kv::kWorkerArgument) return kv::run_batch_worker();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
