#!/usr/bin/env python3
"""Connecting to a broker: TLS (amqps://) with a test certificate, and failures that say which.

A private node listens for TLS with a certificate that the test makes with openssl (a CA of its
own, a server certificate for localhost and 127.0.0.1), in the test's folder. Over amqps:// with
that CA, a message put comes back; with another CA, `create` fails saying the broker's
certificate is not trusted, naming the URL, and so does a host the certificate does not name.
Then a refused login, an unreachable port and a
missing virtual host each fail with their own reason, naming the URL and never the password:
both when `create` connects and when a command's MQCONN does.

    connect_errors.py --build BUILD_DIR --source SOURCE_DIR [--keep]
"""
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "flow"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cluster_kill import Cluster  # noqa: E402
from e2e import expect, main  # noqa: E402

WRONG = "wrong-secret-4711"


def openssl(w, *args):
    w.run(["openssl"] + list(args), timeout=60)


def make_certificates(w, folder):
    """A CA, a server certificate it signs (localhost, 127.0.0.1), and an unrelated CA."""
    os.makedirs(folder, mode=0o700)
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    for ca in ("ca", "other-ca"):
        openssl(w, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p(ca + ".key"),
                "-out", p(ca + ".pem"), "-days", "2", "-subj", "/CN=tamrisk test " + ca)
    openssl(w, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out",
            p("server.csr"), "-subj", "/CN=localhost")
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl(w, "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf"))
    return p("ca.pem"), p("other-ca.pem")


def unused_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there afterwards
    return port


def failure(w, args, env=None):
    r = w.run([w.qm_bin] + args, check=False, env=env)
    expect(r.returncode == 1, "%s: exit status %d, not 1: %s" % (args, r.returncode, r.stderr))
    return r.stderr


def run(w):
    ca, other_ca = make_certificates(w, os.path.join(w.tmp, "tls"))
    w.env["AMQP_NODE_TLS_DIR"] = os.path.dirname(ca)
    cluster = None
    try:
        cluster = Cluster(w, 1)
        vhost = "connect"
        cluster.script_run("add-vhost", vhost)
        user, password = cluster.env["AMQP_USER"], cluster.password
        w.env["TAMRISK_AMQP_PASSWORD"] = password
        tls_port = cluster.env["AMQPS_PORT_1"]
        plain_port = cluster.env["AMQP_PORT_1"]

        # TLS: by name and by address, both in the certificate.
        for qm, host in (("TLS_NAME", "localhost"), ("TLS_IP", "127.0.0.1")):
            url = "amqps://%s@%s:%s/%s?cacertfile=%s" % (user, host, tls_port, vhost, ca)
            w.qm("create", qm, "--amqp", url)
            w.qm("define", qm, "TLS.Q")
            w.qm("put", qm, "TLS.Q", "over tls via " + host)
            got = w.qm("get", qm, "TLS.Q").stdout
            expect(got == "over tls via " + host, "%s: got %r back" % (qm, got))
            expect(("amqps://%s@%s:%s/" % (user, host, tls_port)) in w.qm("list").stdout,
                   "list shows the amqps URL")

        # Another CA: refused, naming the URL and why.
        bad = "amqps://%s:%s@localhost:%s/%s?cacertfile=%s" % (user, WRONG, tls_port, vhost,
                                                               other_ca)
        err = failure(w, ["create", "BAD_CA", "--amqp", bad])
        expect("not trusted" in err and "amqps://%s@localhost:%s/%s" % (user, tls_port, vhost)
               in err and other_ca in err, "wrong CA: " + err)
        expect(WRONG not in err, "the password is not shown: " + err)
        print(err.strip())

        # The right CA but a host the certificate does not name ("127.1" reaches 127.0.0.1, and
        # is checked as a name): refused.
        other_host = "amqps://%s@127.1:%s/%s?cacertfile=%s" % (user, tls_port, vhost, ca)
        err = failure(w, ["create", "BAD_HOST", "--amqp", other_host])
        expect("not trusted: hostname mismatch" in err and "amqps://%s@127.1:" % user in err,
               "a host the certificate does not name: " + err)
        print(err.strip())

        # A refused login, nothing listening, a missing virtual host: each says which.
        cases = [
            ("LOGIN", "amqp://%s:%s@127.0.0.1:%s/%s" % (user, WRONG, plain_port, vhost),
             "login refused: wrong user or password"),
            ("DOWN", "amqp://%s:%s@127.0.0.1:%d/%s" % (user, WRONG, unused_port(), vhost),
             "cannot reach the broker: no connection to 127.0.0.1"),
            ("VHOST", "amqp://%s:%s@127.0.0.1:%s/no-such-vhost" % (user, WRONG, plain_port),
             "virtual host 'no-such-vhost' does not exist"),
        ]
        for name, url, reason in cases:
            shown = url.replace(":" + WRONG + "@", "@")
            if name == "VHOST":
                env = w.env  # the right password: the missing host is what fails
                url = shown
            else:
                env = dict(w.env, TAMRISK_AMQP_PASSWORD=WRONG)
            err = failure(w, ["create", name, "--amqp", url], env=env)
            expect(reason in err and shown.split("@")[1] in err and user + "@" in err,
                   "%s at create: %r" % (name, err))
            expect(WRONG not in err, "%s at create shows the password: %r" % (name, err))
            # The same through a command's MQCONN, with the binding written by hand (a broker
            # that went away, or a password changed, after create).
            with open(os.path.join(w.env["TAMRISK_DATA_DIR"], "qm-%s.amqp" % name), "w") as f:
                f.write(shown + "\n")
            err = failure(w, ["put", name, "ANY.Q", "text"], env=env)
            expect(reason in err and shown.split("@")[1] in err and "reason 2059" in err,
                   "%s at MQCONN: %r" % (name, err))
            expect(WRONG not in err, "%s at MQCONN shows the password: %r" % (name, err))
            print(err.strip())
        print("amqps:// put and get by name and by address; wrong CA, a host not named, refused login, nothing"
              " listening and missing virtual host each said which")
    finally:
        if cluster is not None:
            cluster.stop()
        else:
            subprocess.run(["bash", os.path.join(w.source, "scripts", "amqp-node.sh"), "stop",
                            os.path.join(w.tmp, "nodes")], capture_output=True, timeout=120)


if __name__ == "__main__":
    sys.exit(main({"connect_errors": run}))
