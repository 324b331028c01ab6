"""Hostile JSON bodies on the endpoints that take one without sign-in: deep nesting and very many keys
get their answer, and the service stays up for the next client."""
import pytest

from identity_helpers import ADMIN_PASSWORD

DEPTH = 100_000
KEYS = 400_000
REFUSED = b'{"error":"ung\xc3\xbcltiger Request-Body"}'

# Each endpoint with the two fields it reads and its answer to wrong credentials.
ENDPOINTS = {
    "login": ("/api/v1/auth/login", "username", 401, "ungültige Anmeldedaten"),
    "self-service start": ("/api/v1/self-service/start", "name", 401, "Name oder Passwort ist ungültig."),
}


def many_keys(n, value=b"1"):
    return b"".join(b'"k%d":%s,' % (i, value) for i in range(n))


def deep(first):
    """The first field holds DEPTH nested arrays; another member follows them."""
    return b'{"%s":' % first.encode() + b"[" * DEPTH + b"]" * DEPTH + b',"password":"x"}'


REFUSED_BODIES = {
    "deep arrays, then another key": deep,
    "deep objects, then another key": lambda first: (b'{"%s":' % first.encode() + b'{"a":' * DEPTH + b"1"
                                                     + b"}" * DEPTH + b',"password":"x"}'),
    "deep arrays, never closed": lambda first: b'{"%s":' % first.encode() + b"[" * DEPTH,
    "one field with many items": lambda first: (b'{"%s":[' % first.encode() + b"1," * KEYS + b'1],"password":"x"}'),
    "many keys, then a nested field": lambda first: (b"{" + many_keys(KEYS) + b'"%s":{' % first.encode()
                                                     + many_keys(1000) + b'"x":1},"password":"x"}'),
}


@pytest.fixture
def hostile_target(service_factory):
    # No limiter in the way: every body here must reach the parser.
    return service_factory(config={"auth_rate_limit_per_minute": 0})


def post(svc, path, body):
    return svc.request("POST", path, body, {"Content-Type": "application/json"})


def assert_alive(svc):
    assert svc.proc.poll() is None, svc.output()
    status, _, body = svc.request("GET", "/api/v1/health")
    assert (status, body) == (200, b'{"status":"ok"}')


@pytest.mark.parametrize("endpoint", ENDPOINTS)
@pytest.mark.parametrize("shape", REFUSED_BODIES)
def test_hostile_bodies_are_refused(hostile_target, endpoint, shape):
    path, first, _, _ = ENDPOINTS[endpoint]
    status, _, body = post(hostile_target, path, REFUSED_BODIES[shape](first))
    assert (status, body) == (400, REFUSED)
    assert_alive(hostile_target)


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_many_keys_get_the_usual_answer(hostile_target, endpoint):
    path, first, status, message = ENDPOINTS[endpoint]
    body = b"{" + many_keys(KEYS) + b'"%s":"nobody","password":"wrong-password"}' % first.encode()
    got_status, _, got = post(hostile_target, path, body)
    assert (got_status, got.decode()) == (status, '{"error":"%s"}' % message)
    assert_alive(hostile_target)


def test_the_last_of_repeated_keys_signs_in(hostile_target):
    # The first "username" keeps its place among the many keys; the last one's value is what counts.
    body = (b'{"username":"nobody",' + many_keys(KEYS, b'"x"') + b'"password":"wrong",'
            + b'"username":"admin","password":"%s"}' % ADMIN_PASSWORD.encode())
    status, _, got = post(hostile_target, "/api/v1/auth/login", body)
    assert status == 200, got
    assert_alive(hostile_target)
