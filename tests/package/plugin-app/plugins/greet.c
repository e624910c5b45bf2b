/* greet.dll: the plugin; its words come from words.dll. */
const char *words(void);

__declspec(dllexport) const char *greeting(void) { return words(); }
