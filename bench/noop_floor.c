/* The floor for the NOOP round trip: a responder that answers every line with one short reply
   and does nothing else. Usage: noop_floor <port>; serves one connection at a time. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    int port = argc > 1 ? atoi(argv[1]) : 0;
    int ls = socket(AF_INET, SOCK_STREAM, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(ls, 16) != 0) return 1;
    socklen_t len = sizeof sa;
    getsockname(ls, (struct sockaddr*)&sa, &len);
    printf("PORT %u\n", ntohs(sa.sin_port));
    fflush(stdout);
    for (;;) {
        int c = accept(ls, NULL, NULL);
        if (c < 0) continue;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        send(c, "220 ready\r\n", 11, 0);
        char buf[4096];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == '\n') send(c, "200 Ok\r\n", 8, 0);
        }
        close(c);
    }
}
