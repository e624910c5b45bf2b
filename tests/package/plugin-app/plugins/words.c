/* words.dll: what the plugin says. */
__declspec(dllexport) const char *words(void) { return "hello from plugins\\greet.dll and words.dll"; }
