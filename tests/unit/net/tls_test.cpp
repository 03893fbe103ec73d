#include "net/socket.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A real TLS server (openssl s_server) with a certificate for "localhost" and 127.0.0.1, issued by
// a CA made for the test.
class TlsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        std::string d = dir->path();
        std::string script = "cd " + d + " && "
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem && "
            "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr && "
            "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out srv.pem";
        // Output is discarded; only the exit status of the whole chain matters, and any failing
        // step makes it nonzero.
        ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0) << "openssl must be installed";
        port = free_port();
        server = new ChildServer;
        ASSERT_TRUE(server->start({"openssl", "s_server", "-accept", std::to_string(port), "-cert",
                                   d + "/srv.pem", "-key", d + "/srv.key", "-www"},
                                  port))
            << "openssl s_server did not start";
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    void SetUp() override { settings_reset(); }

    // Opens TLS to the test server, checking the certificate against `host`.
    static bool handshake(const char *host, std::string *reply = nullptr) {
        Socket socket(connect_to(port));
        socket.Set_timeout(5);
        if (!socket.Encrypt(1, host))
            return false;
        // EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in
        // functions returning void.
        EXPECT_TRUE(socket.ssl_active);
        socket.Write("GET / HTTP/1.0\r\n\r\n", 18);
        socket.Flush();
        char line[256];
        // The reply line is read only when the caller asked for it.
        if (reply && socket.GetLine(line, sizeof line, 5) > 0)
            *reply = line;
        return true;
    }

    static TempDir *dir;
    static int port;
    static ChildServer *server;
};

TempDir *TlsTest::dir = nullptr;
int TlsTest::port = 0;
ChildServer *TlsTest::server = nullptr;

} // namespace

// One test, so that a single server (and port) serves every case.
TEST_F(TlsTest, VerifiedConnectionsOnlyAndFailuresAreFailures) {
    ASSERT_TRUE(ssl_client_init((dir->path() + "/ca.pem").c_str()));
    std::string reply;
    EXPECT_TRUE(handshake("localhost", &reply));
    // rfind at position 0 is a prefix test: the first line must begin with the 200 status.
    EXPECT_EQ(reply.rfind("HTTP/1.0 200", 0), 0u) << reply;
    EXPECT_TRUE(handshake("127.0.0.1")) << "an address is checked against the IP names";
    EXPECT_FALSE(handshake("other.example")) << "name mismatch";

    ASSERT_TRUE(ssl_client_init(""));
    EXPECT_FALSE(handshake("localhost")) << "issuer not trusted";
}
