# Modules each benchmark program links, by short module name.
