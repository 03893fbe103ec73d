// Preload of the suite's client. The client fetches with node-fetch 2, which sends through Node's
// http module and knows nothing of proxies; this agent becomes that module's default, connects to
// the proxy named by CACHE_TESTS_PROXY (http://host:port) and puts the request target in absolute
// form, the way a browser talks to a forward proxy for plain-http URLs.
//
// A request with no answer after CACHE_TESTS_REQUEST_TIMEOUT seconds (default 30) is abandoned:
// that test fails, the others go on, and the run never hangs on one stuck exchange.
'use strict';
const http = require('node:http');

const proxy = new URL(process.env.CACHE_TESTS_PROXY || '');
if (proxy.protocol !== 'http:' || !proxy.port) {
  throw new Error(`CACHE_TESTS_PROXY must be http://host:port, not "${process.env.CACHE_TESTS_PROXY}"`);
}
const timeoutMs = 1000 * Number(process.env.CACHE_TESTS_REQUEST_TIMEOUT || 30);

class ForwardProxyAgent extends http.Agent {
  addRequest (request, options) {
    // The request line is written later, from request.path, so rewriting it here is enough; the
    // Host header already names the origin.
    if (request.path.startsWith('/')) {
      request.path = `http://${options.host}:${options.port || 80}${request.path}`;
    }
    request.setTimeout(timeoutMs, () => {
      request.destroy(new Error(`no answer through the proxy within ${timeoutMs / 1000} s`));
    });
    const toProxy = { ...options, host: proxy.hostname, hostname: proxy.hostname, port: Number(proxy.port) };
    return super.addRequest(request, toProxy);
  }
}

http.globalAgent = new ForwardProxyAgent({ keepAlive: false });
