/* A plug-in-shaped library that leaves a function of its own undefined, as a plug-in that forgot
 * to link one of its units would: the plug-in's export check must refuse it (node_exports_refuses
 * test). Never loaded. */
void tamriskMissingHelper(void);

__attribute__((visibility("default"))) const char* callersTraceEnvironmentVariable = "UNUSED";

__attribute__((visibility("default"))) void* bipGetMessageflowNodeFactory(void) {
  tamriskMissingHelper();
  return 0;
}
