"""The tutorial: listing with progress, completing steps and editing them."""
import pytest

from identity_helpers import bearer, create_user, db_exec, login


@pytest.fixture
def demo(service_factory):
    return service_factory(config={"demo_mode": True})


def test_list_without_sign_in(demo):
    status, steps = demo.json("GET", "/api/v1/tutorial/steps")
    assert status == 200 and len(steps) > 3
    assert [s["position"] for s in steps] == sorted(s["position"] for s in steps)
    assert list(steps[0]) == ["id", "created_at", "updated_at", "position", "slug", "title", "body", "code_ref",
                              "interactive", "completed"]
    assert not any(s["completed"] for s in steps)


def test_empty_table_lists_nothing(service):
    assert service.json("GET", "/api/v1/tutorial/steps") == (200, [])


def test_complete_is_per_user_and_idempotent(demo):
    admin = login(demo)
    create_user(demo, admin, "other", password="other-password", roles=["user"])
    other = login(demo, "other", "other-password")
    for _ in range(2):
        status, _, body = demo.request("POST", "/api/v1/tutorial/steps/3/complete", headers=bearer(admin))
        assert (status, body) == (204, b"")
    assert db_exec(demo, "SELECT count(*) FROM tutorial_progresses WHERE step_id = 3") == [(1,)]
    done = {s["id"] for s in demo.json("GET", "/api/v1/tutorial/steps", headers=bearer(admin))[1] if s["completed"]}
    assert done == {3}
    assert not any(s["completed"] for s in demo.json("GET", "/api/v1/tutorial/steps", headers=bearer(other))[1])

    assert demo.json("POST", "/api/v1/tutorial/steps/999/complete", headers=bearer(admin)) == (
        404, {"error": "nicht gefunden"})
    assert demo.json("POST", "/api/v1/tutorial/steps/abc/complete", headers=bearer(admin)) == (
        400, {"error": "ungültige ID"})
    assert demo.json("POST", "/api/v1/tutorial/steps/3/complete") == (401, {"error": "Anmeldung erforderlich"})


def test_update_step(demo):
    admin = login(demo)
    cases = [
        (999, {"title": "", "body": "x"}, 422, {"error": "titel darf nicht leer sein"}),
        (1, {"body": "no title"}, 422, {"error": "titel darf nicht leer sein"}),
        (999, {"title": "T"}, 404, {"error": "nicht gefunden"}),
        ("abc", {"title": "T"}, 400, {"error": "ungültige ID"}),
        (1, {"title": 5}, 400, {"error": "ungültiger Request-Body"}),
    ]
    for step, body, status, answer in cases:
        assert demo.json("PUT", f"/api/v1/tutorial/steps/{step}", body, bearer(admin)) == (status, answer), body
    status, _, raw = demo.request("PUT", "/api/v1/tutorial/steps/1", b"not json",
                                  {**bearer(admin), "Content-Type": "application/json"})
    assert (status, raw) == (400, '{"error":"ungültiger Request-Body"}'.encode())

    title = "Neu'; DELETE FROM tutorial_steps; --"
    status, step = demo.json("PUT", "/api/v1/tutorial/steps/1", {"title": title, "body": "", "slug": "ignored"},
                             bearer(admin))
    assert status == 200
    assert step["title"] == title and step["body"] == "" and "completed" not in step
    listed = demo.json("GET", "/api/v1/tutorial/steps")[1]
    assert listed[0]["title"] == title and listed[0]["slug"] != "ignored"
    assert demo.json("PUT", "/api/v1/tutorial/steps/1", {"title": "   "}, bearer(admin))[0] == 200


def test_update_requires_edit_tutorial(demo):
    admin = login(demo)
    create_user(demo, admin, "reader", password="reader-password", roles=["user"])
    reader = login(demo, "reader", "reader-password")
    assert demo.json("PUT", "/api/v1/tutorial/steps/1", {"title": "x"}) == (401, {"error": "Anmeldung erforderlich"})
    assert demo.json("PUT", "/api/v1/tutorial/steps/1", {"title": "x"}, bearer(reader)) == (
        403, {"error": "fehlende Berechtigung: edit_tutorial"})
