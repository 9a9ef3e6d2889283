// The web engine's JavaScript machine is made and dropped in this process, as the windows' pages and
// their answers make and drop it: it must end cleanly. The engine calls the standard library's
// shared-pointer code by name, so a program's own copy of that code (every program has one) must not
// take its place: in the sanitizer build that copy checks the engine's objects against type
// information the engine does not carry, and stops the program.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <memory>

namespace {

TEST(WebEngineTeardown, AJavaScriptMachineMadeAndDroppedEndsCleanly) {
    // A last owner let go while a watcher remains takes the standard library's out-of-line path, so
    // this program holds its own copy of that code, as the program does.
    auto ours = std::make_shared<int>(7);
    std::weak_ptr<int> watch = ours;
    ours.reset();
    EXPECT_TRUE(watch.expired());
    for (int i = 0; i < 3; ++i) {
        JSCContext* context = jsc_context_new();
        JSCValue* value = jsc_context_evaluate(context, "JSON.stringify([1, 2].map((x) => ({x})))", -1);
        ASSERT_TRUE(jsc_value_is_string(value));
        char* text = jsc_value_to_string(value);
        EXPECT_STREQ(text, "[{\"x\":1},{\"x\":2}]");
        g_free(text);
        g_object_unref(value);
        g_object_unref(context);
    }
}

}  // namespace
