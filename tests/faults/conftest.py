"""The fault tests drive the real executable with the integration suite's fixtures and helpers."""
import importlib.util
import sys
from pathlib import Path

INTEGRATION = Path(__file__).resolve().parents[1] / "integration"
sys.path.insert(0, str(INTEGRATION))

# Loaded under its own name: both directories have a conftest module.
_spec = importlib.util.spec_from_file_location("integration_conftest", INTEGRATION / "conftest.py")
integration = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(integration)

ROOT = integration.ROOT
Service = integration.Service
service_factory = integration.service_factory
service = integration.service
postgres_server = integration.postgres_server
postgres_url = integration.postgres_url
