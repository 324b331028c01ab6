// The staff screens with the permission each needs, in the order of the navigation.
export const SCREENS = [
  { to: '/links', key: 'nav.links', perm: 'uploads:manage' },
  { to: '/self-service-codes', key: 'nav.codes', perm: 'selfservice:manage' },
  { to: '/security', key: 'nav.security', perm: 'security:manage' },
  { to: '/users', key: 'nav.users', perm: 'users:read' },
  { to: '/apikeys', key: 'nav.apikeys', perm: 'apikeys:manage' },
];

const TUTORIAL = { to: '/tutorial', key: 'tutorial.title' };

// Where signed-in staff start: the first screen their permissions open, else the tutorial, which
// every signed-in user may use.
export function startScreen(can) {
  return SCREENS.find((s) => can(s.perm)) || TUTORIAL;
}
