/* Exports one function and one value for the dynamic-loading test. */
int qx_plug_add(int a, int b) { return a + b; }
const char qx_plug_name[] = "dlplug";
