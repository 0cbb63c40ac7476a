/*
 * Builds deeply nested expressions and lowers them on a thread whose stack is set to 256 KiB,
 * checking that lowering succeeds there. The expression is built on the test's own thread, and
 * only the lowering runs on the small one.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "rel/expr/lower_expr.h"
#include "rel/expr/lower_fixture.h"

namespace kw::rel::lower_depth_test {
namespace {

// Expressions as deep as the parser admits lower on a caller with a small stack, such as a
// Python thread's.
TEST(LowerDepthTest, DeepExpressionsLowerOnASmallStack) {
  for (const int depth : {10, 800}) {
    testing::IrBuilder b;
    auto e = b.i(1);
    for (int i = 0; i < depth; ++i) {
      // Each round wraps the expression in an addition and a negation, so 800 rounds nest 1600
      // operators.
      e = b.bin(ir::BinaryOperator::kAdd, e, b.i(1));
      e = b.un(ir::UnaryOperator::kNeg, e);
    }
    // Carries the input in and the result out through the thread's single pointer argument, as the
    // lambda must be free of captures to serve as a C callback.
    struct Job {
      testing::IrBuilder* b;
      ir::ExprId root;
      bool lowered;
    } job{&b, e, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                    auto* j = static_cast<Job*>(p);
                    const LowerContext ctx(j->b->arena, j->b->vars);
                    j->lowered = lower_expr(ctx, j->root).has_value();
                    return nullptr;
                  },
                  &job),
              0);
    // The join must come before `lowered` is read and before `job` leaves its scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.lowered) << depth;
  }
}

}  // namespace
}  // namespace kw::rel::lower_depth_test
