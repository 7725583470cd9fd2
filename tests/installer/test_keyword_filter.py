"""The keyword filter on a throw-away machine (conftest.py): the real mitmdump and
add-on between curl or a real Chromium and test sites over HTTPS, and
proxy_uninstall.sh leaving the stores as they were."""

import glob
import html
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import HERE, NOBODY, ok, wait_until, write

ORIGIN = "192.0.2.80"
KEY = "/var/lib/tranca-proxy/mitmproxy-ca.pem"
PROXY_USER = ["setpriv", "--reuid=tranca-proxy", "--regid=tranca-proxy", "--clear-groups"]
# On the filter's port, once the path in argv[1] exists; "once": ends 2 s after a connection.
LISTENER = ["python3", "-c", """import os, socket, sys, time
while not os.path.exists(sys.argv[1]): time.sleep(0.01)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8080)); s.listen()
s.accept() if sys.argv[2:] else time.sleep(300); time.sleep(2)"""]
DCONF_ADMIN = {"/etc/dconf/profile/user": "user-db:user\nsystem-db:local\nsystem-db:site\n",
               "/etc/dconf/db/local.d/00-escuela": "[org/gnome/desktop/interface]\nclock-format='24h'\n"}
STORES = ["/etc/ssl/certs/ca-certificates.crt", "/etc/passwd", "/etc/group", "/etc/chromium",
          "/etc/opt", "/etc/firefox", "/usr/local/share/ca-certificates"]

pytestmark = pytest.mark.skipif(shutil.which("mitmdump") is None, reason="falta mitmproxy")


def corpus(prefix):
    return open(sorted(glob.glob(f"{HERE}/../proxy/corpus/{prefix}/*.html"))[0],
                encoding="utf-8").read()


@pytest.fixture
def sites(machine, tmp_path):
    """Test sites whose own authority the machine's store trusts, as the proxy
    checks origins against it."""
    hosts = {"explicito.example": corpus("explicito"), "limpio.example": corpus("limpio"),
             "permitido.example": corpus("explicito")}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                    "/CN=Origen de prueba", "-addext", "subjectAltName=" + ",".join(
                        f"DNS:{host}" for host in hosts), "-keyout", "site.key", "-out",
                    "site.pem"], cwd=tmp_path, check=True, capture_output=True)
    (tmp_path / "pages.json").write_text(json.dumps(hosts))
    write(machine.path("/usr/local/share/ca-certificates/origen.crt"),
          (tmp_path / "site.pem").read_text())
    ok(machine.run(["update-ca-certificates"]))
    with open(machine.path("/etc/hosts"), "a", encoding="utf-8") as etc_hosts:
        etc_hosts.write("".join(f"{ORIGIN} {host}\n" for host in hosts))
    machine.run(["ip", "addr", "add", f"{ORIGIN}/32", "dev", "lo"])
    machine.spawn(["/usr/bin/python3", f"{HERE}/https_origin.py", str(tmp_path), ORIGIN],
                  f"{ORIGIN}:443")
    return hosts


def curl(machine, url, *extra):
    return machine.run(["curl", "-sS", "--max-time", "30", "--proxy", "http://127.0.0.1:8080",
                        *extra, url], timeout=60)


def origins_own_certificate(machine, host):
    return "issuer: CN=Origen de prueba" in curl(machine, f"https://{host}/", "-v", "-o",
                                                 "/dev/null").stderr


def fingerprint(machine):
    return ok(machine.run(["openssl", "x509", "-noout", "-fingerprint", "-in",
                           "/var/lib/tranca-proxy/mitmproxy-ca-cert.pem"])).stdout


def test_pages_over_the_threshold_blocked_the_rest_whole_then_all_given_back(machine, sites):
    before = machine.snapshot(*STORES)
    write(machine.path(KEY), "-----BEGIN PRIVATE KEY-----\n")  # an interrupted run's half
    assert "Filtro por palabras activo" in ok(machine.script("proxy_install.sh")).stdout
    key = os.stat(machine.path(KEY))
    assert (key.st_mode & 0o777, key.st_uid) == (0o600, int(machine.run(
        ["id", "-u", "tranca-proxy"]).stdout))
    authority = fingerprint(machine)
    assert "Fingerprint=" in authority

    assert "Sitio bloqueado" in ok(curl(machine, "https://explicito.example/")).stdout
    machine.wait_for_log("BLOQUEADO explicito.example")
    assert curl(machine, "https://limpio.example/").stdout == sites["limpio.example"]
    # A host of the user's allow.txt passes untouched, its own certificate
    # too, from the next few seconds on.
    assert not origins_own_certificate(machine, "permitido.example")
    with open(machine.path("/var/lib/tranca/allow.txt"), "a", encoding="utf-8") as allow:
        allow.write("permitido.example\n")
    wait_until(lambda: origins_own_certificate(machine, "permitido.example"), bool, 20,
               "allow.txt picked up", step=1)

    # A download larger than the proxy should ever hold streams through.
    size = 256 << 20
    assert curl(machine, f"https://limpio.example/grande?={size}", "-o", "/dev/null", "-w",
                "%{size_download}").stdout == str(size)
    with open(f"/proc/{machine.service_pid('tranca-proxy.service')}/status",
              encoding="utf-8") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM"))
    assert peak < 200 * 1024, f"the proxy grew to {peak} KiB"

    ok(machine.script("proxy_install.sh"))
    assert fingerprint(machine) == authority, "on again, it keeps what browsers trust"
    for _ in range(2):
        ok(machine.script("proxy_uninstall.sh"))
    assert machine.snapshot(*STORES) == before
    assert not machine.exists("/var/lib/tranca-proxy")
    assert not machine.exists("/etc/systemd/system/tranca-proxy.service")


def words(page):
    """A page body's words, as a browser lays them out in any line breaks."""
    return "".join(html.unescape(re.sub(r"<[^>]*>", "", page.split("<body>")[-1])).split())


@pytest.mark.skipif(shutil.which("chromium") is None, reason="falta chromium")
def test_chromium_trusts_and_uses_the_filter_by_its_policy_alone(machine, sites):
    ok(machine.script("proxy_install.sh"))
    # Asked to use no proxy, it still goes through the filter.
    direct = "--no-proxy-server"
    assert "Sitio bloqueado" in machine.chromium("https://explicito.example/", direct).stdout
    clean = machine.chromium("https://limpio.example/", direct).stdout
    assert words(clean) == words(sites["limpio.example"]), clean
    proxy = "--proxy-server=http://127.0.0.1:8080"
    os.remove(machine.path("/etc/chromium/policies/managed/zz-amparo-certificado.json"))
    refused = machine.chromium("https://limpio.example/", proxy)
    assert "net::ERR_CERT_AUTHORITY_INVALID" in refused.stderr and refused.stdout == "", refused


def test_another_users_listener_on_the_port_fails_the_install(machine):
    # It takes the port once the unit is written, before mitmdump can.
    machine.spawn(NOBODY + LISTENER + ["/etc/systemd/system/tranca-proxy.service"])
    result = machine.script("proxy_install.sh")
    assert result.returncode == 1 and "tomó el puerto 8080 de 127.0.0.1" in result.stderr, result


def test_root_reads_no_link_the_proxy_user_put_in_its_folder(machine):
    ok(machine.script("proxy_install.sh"))
    secret = machine.path("/etc/amparo-secreto.pem")
    write(secret, machine.read("/var/lib/tranca-proxy/mitmproxy-ca-cert.pem") + "SECRETO\n")
    os.chmod(secret, 0o600)
    ok(machine.run(PROXY_USER + ["ln", "-sf", "/etc/amparo-secreto.pem",
                                 "/var/lib/tranca-proxy/mitmproxy-ca-cert.pem"]))
    ok(machine.script("proxy_install.sh"))
    assert "SECRETO" not in machine.read("/usr/local/share/ca-certificates/amparo-filtro.crt")


@pytest.mark.parametrize("before", [{}, DCONF_ADMIN], ids=["sin dconf", "dconf del administrador"])
def test_system_proxy_only_to_the_proxy_user_and_dconf_given_back(machine, before):
    for inside, text in before.items():
        write(machine.path(inside), text)
    if before:
        ok(machine.run(["dconf", "update"]))
    original = machine.snapshot("/etc/dconf")
    ok(machine.script("install.sh"))
    ok(machine.run(["useradd", "--system", "--no-create-home", "tranca-proxy"]))
    write(machine.path("/etc/systemd/system/tranca-proxy.service"), "[Service]\n")
    # Its one connection is the self-check's probe; the decision follows at once.
    assert machine.spawn(NOBODY + LISTENER + ["/", "once"]).wait(timeout=60) == 0
    assert "Proxy del filtro encendido" not in machine.read("/var/log/tranca.log")
    machine.spawn(PROXY_USER + LISTENER + ["/"], "127.0.0.1:8080")
    machine.wait_for_log("Proxy del filtro encendido")
    assert "mode='manual'" in machine.read("/etc/dconf/db/local.d/90-trancad-proxy")
    ok(machine.script("uninstall.sh"))
    assert machine.snapshot("/etc/dconf") == original
