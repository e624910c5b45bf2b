// The layer check's own translation unit: empty. The check's shared library consists of one
// folder's library, linked whole (cmake/OmbrixLayers.cmake).
