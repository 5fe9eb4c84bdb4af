// Qstream: the camera media engine and the stream client in one shared library. The engine's
// entries are exported from its archive; this unit only anchors the library.
