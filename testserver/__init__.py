"""Loopback test server that speaks the SQL Server wire protocol (TDS 7.1-7.4) on SQLite."""
from .server import TestServer, Fault, Config, make_certificate, make_ca_chain, make_dh_params, DEFAULT_ACCOUNTS

__all__ = ['TestServer', 'Fault', 'Config', 'make_certificate', 'make_ca_chain', 'make_dh_params', 'DEFAULT_ACCOUNTS']
