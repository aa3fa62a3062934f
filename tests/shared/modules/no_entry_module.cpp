// A library that exports no entry point.
extern "C" __attribute__((visibility("default"))) int ostrelTestSomethingElse()
{
    return 7;
}
