// The values document read from a URL: config_load hands "scheme:rest" paths here once start-up
// has installed this loader (config_url_loader_set).
#pragma once

// Fetches `url` and, when the server answers 200, loads its body as the values document
// (config_text_load). Returns 1 on success; 0 when the URL does not parse, cannot be fetched,
// answers another status or does not parse (nothing changes), or when some value is flawed.
int config_url_load(const char *url, int flag);
