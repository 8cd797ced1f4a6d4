// Load-time set-up of the module. The static initialisers in this folder run when the host
// loads libhubaddon.so and are withdrawn, in reverse order, when it is unloaded. They are not
// part of the static library that tests link, so an in-process test registers only what it
// registers itself.
