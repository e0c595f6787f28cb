/* A minimal plug-in that the dynamic-loading tests load: two exported entry points. */
int kovra_test_plugin_answer(void)
{
    return 42;
}

int kovra_test_plugin_twice(int value)
{
    return value * 2;
}
