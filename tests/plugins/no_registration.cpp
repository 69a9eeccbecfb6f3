// A shared library that loads but exports no registration function.
extern "C" int stelvo_not_a_plugin() { return 1; }
