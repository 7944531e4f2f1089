-- depends_on: {{ ref('raw_payments') }}
with payments as (

    select
        id,
        order_id,
        payment_method,
        amount_cents,
        status,
        created_at
    from {{ source('shop_raw', 'raw_payments') }}

)

select
    id as payment_id,
    order_id,
    lower(payment_method) as payment_method,
    {{ cents_to_dollars('amount_cents') }} as amount,
    cast(created_at as timestamp) as paid_at
from payments
where status = 'success'
