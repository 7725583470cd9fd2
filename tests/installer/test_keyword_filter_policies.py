"""The keyword filter's certificate in the browsers' policies: written by
proxy_install.sh into Chromium's and Firefox's (merged into a policies.json
of the user's), and given back byte for byte by proxy_uninstall.sh, also
when the DNS filter's own Firefox entry comes and goes in between."""

import json
import os
import shutil

import pytest

from conftest import hosts_list, write

FIREFOX = "/etc/firefox/policies/policies.json"
CHROMIUM = "/etc/chromium/policies/managed/zz-amparo-certificado.json"
OURS = "/usr/local/share/ca-certificates/amparo-filtro.crt"
WATCHED = ["/etc/chromium", "/etc/opt", "/etc/firefox", "/usr/local/share/ca-certificates",
           "/etc/ssl/certs/ca-certificates.crt"]
OTHERS = '{"policies": {"DisableTelemetry": true, "Certificates": {"Install": ["escuela.crt"]}}}'
INVALID = '{"policies": {"DisableTelemetry": true,}\n'

pytestmark = pytest.mark.skipif(shutil.which("mitmdump") is None, reason="falta mitmproxy")


def snapshot(machine):
    found = {}
    for top in WATCHED:
        root = machine.path(top)
        paths = [root] if os.path.isfile(root) else [
            os.path.join(directory, name) for directory, dirs, files in os.walk(root)
            for name in dirs + files]
        for path in paths:
            found[path] = open(path, "rb").read() if os.path.isfile(path) else "dir"
    return found


def run_ok(machine, script, **env):
    result = machine.script(script, env=env)
    assert result.returncode == 0, f"{script}: {result.stdout}{result.stderr}"
    return result


@pytest.mark.parametrize("before,installs,warning", [
    pytest.param(None, [OURS], None, id="sin politicas"),
    pytest.param(OTHERS, ["escuela.crt", OURS], None, id="con otras politicas"),
    pytest.param(INVALID, None, "no es un JSON válido", id="json invalido"),
])
def test_certificate_in_the_policies_and_given_back(machine, before, installs, warning):
    if before is not None:
        write(machine.path(FIREFOX), before)
    original = snapshot(machine)
    installed = run_ok(machine, "proxy_install.sh")
    assert len(json.loads(machine.read(CHROMIUM))["CACertificates"]) == 1
    if installs is None:
        assert machine.read(FIREFOX) == before
    else:
        policies = json.loads(machine.read(FIREFOX))["policies"]
        assert policies["Certificates"]["Install"] == installs
        assert policies.get("DisableTelemetry", True)
    assert (warning or "errores de certificado") in installed.stderr if warning \
        else "errores de certificado" not in installed.stderr

    run_ok(machine, "proxy_uninstall.sh")
    assert snapshot(machine) == original


def test_the_dns_filters_firefox_entry_coming_and_going_in_between(machine):
    write(machine.path(FIREFOX), OTHERS)
    original = snapshot(machine)
    url = machine.list_url(hosts_list(10))
    run_ok(machine, "install.sh", TRANCA_BLOCKLIST_URL=url)
    run_ok(machine, "proxy_install.sh")
    policies = json.loads(machine.read(FIREFOX))["policies"]
    assert policies["DNSOverHTTPS"]["Locked"] and OURS in policies["Certificates"]["Install"]
    run_ok(machine, "disable.sh")
    run_ok(machine, "proxy_uninstall.sh")
    assert snapshot(machine) == original


def fingerprint(machine):
    return machine.run(["openssl", "x509", "-noout", "-fingerprint", "-in",
                        "/var/lib/tranca-proxy/mitmproxy-ca-cert.pem"]).stdout


def test_a_half_made_authority_is_replaced_and_a_whole_one_kept(machine):
    # An earlier run stopped after writing the key alone.
    write(machine.path("/var/lib/tranca-proxy/mitmproxy-ca.pem"), "-----BEGIN PRIVATE KEY-----\n")
    run_ok(machine, "proxy_install.sh")
    first = fingerprint(machine)
    assert "Fingerprint=" in first, "no whole authority after the install"
    run_ok(machine, "proxy_install.sh")
    assert fingerprint(machine) == first, "turning it on again must keep what browsers trust"
    run_ok(machine, "proxy_uninstall.sh")
