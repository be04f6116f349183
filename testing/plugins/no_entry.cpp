// A shared library without the plug-in entry point: the loader must refuse it clearly.
extern "C" int tamriskNotAPlugin() { return 1; }
