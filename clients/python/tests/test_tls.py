"""TLS: the broker's certificate and name checked against DIM_BROKER_CAFILE's CA."""

from __future__ import annotations

from pathlib import Path

import pytest

from conditions_client import BrokerError, Client

from conftest import Broker, run


def certificates(folder: Path) -> None:
    """ca and other (two CAs); good (by ca, for 127.0.0.1) and misnamed (by ca, for another
    name)."""
    def openssl(*args: str) -> None:
        run(["openssl", *args], cwd=folder)

    for ca in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.crt", "-days", "2",
                "-subj", f"/CN=test {ca}")
    for name, san in (("good", "IP:127.0.0.1"), ("misnamed", "DNS:elsewhere.invalid")):
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        (folder / f"{name}.cnf").write_text(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-out", f"{name}.crt", "-days", "2", "-extfile",
                f"{name}.cnf")


@pytest.mark.parametrize("cert,ca,refused", [("good", "ca", None),
                                             ("good", "other", "unable to get local issuer"),
                                             ("misnamed", "ca", "address mismatch")])
def test_the_broker_is_verified_against_the_ca(tmp_path: Path, cert: str, ca: str,
                                               refused) -> None:
    certificates(tmp_path)
    broker = Broker(tmp_path / "broker", logins=False,
                    extra=f"certfile {tmp_path}/{cert}.crt\nkeyfile {tmp_path}/{cert}.key\n"
                    ).start()
    try:
        settings = dict(brokers=broker.address, ca_file=str(tmp_path / f"{ca}.crt"),
                        connect_timeout=5)
        if refused is None:
            with Client(**settings) as c:
                assert c.servers() == []
        else:
            with pytest.raises(BrokerError, match=f"TLS with the broker at {broker.address} "
                               f"failed: .*{refused}.*check DIM_BROKER_CAFILE"):
                Client(**settings)
    finally:
        broker.stop()
